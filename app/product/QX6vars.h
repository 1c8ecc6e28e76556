// The product's process-wide settings and flags, set up at start-up by InitGlobals: the
// date and time formats, the kind of program that runs, the folder layout for it, the
// start-up log and the system settings.
#pragma once

#include <array>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "app/Utility/lxIntegerList.h"
#include "app/product/QX6remsvr.h"
#include "app/product/QX6seealso.h"
#include "platform/os/Module.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/System.h"
#include "platform/rtl/Types.h"

namespace qx {

// ---- System settings (read from SystemIniFile) -------------------------------------------

extern int32_t CircLockSeconds;              // "Circulation" "CircLockSeconds", 300
extern std::string BarcodeActionLoans;       // "Barcodes" "ActionLoans", empty
extern std::string BarcodeActionReturns;     // "Barcodes" "ActionReturns", empty
extern std::string BarcodeActionReserves;    // "Barcodes" "ActionReserves", empty
extern std::string BarcodeActionReserveMgr;  // "Barcodes" "ActionReserveMgr", empty
extern std::string BarcodeActionStocktake;   // "Barcodes" "ActionStocktake", empty
// "ResAltField" "1" to "9": dewey, author, title, barcode, gmd, isbn, acqsup, acqprice, user1.
extern std::array<std::string, 9> ResAltFields;
extern bool SearchHideLost;     // "Search" "HideLost", 1
extern bool SearchHideOrdered;  // "Search" "HideOrdered", 1
extern bool SearchHideURL;      // "Search" "HideURL", 0

// ---- Kind of program ----------------------------------------------------------------------
// Program names compare with or without the extension ".exe".

extern bool IsProductProgram;  // the name begins with "QX6" (case-sensitive) or is "Launcher.exe"
extern bool IsWebProgram;      // "QX6_WWW.EXE"
extern bool IsServerProgram;   // "QX6_DB.EXE" or "QX6_SVR.EXE"
extern bool InServerFolder;    // not a server program, but runs from BaseFolder + "/Server"
extern bool IsClientProgram;   // neither a server program nor in the server folder
extern os::HMODULE ResourceLibrary;  // BaseFolder + "/Client/QX6res.dll"; null when not loaded

// ---- Shared objects of the product's programs (this program does not use them) ---------

extern std::shared_mutex GlobalsLock;
extern std::array<rtl::Owned<rtl::TStringList>, 3> GlobalStringLists;
extern std::array<rtl::Owned<TIntegerList>, 3> GlobalIntegerLists;
extern rtl::Owned<TSeeAlso> SeeAlsoList;
extern rtl::Owned<TRemSvrList> RemoteServers;

// The unit's initialization: sets the date and time formats, makes the shared objects, sets
// the kind of program, computes the folder layout for it, points AppLog at LogFolder + "/" +
// AppInternalName + ".log" with the "Log" settings of the system file (the server's init
// file for a server program) and activates it (and logs FolderSettingWarning when the
// folder layout refused a setting), reads the system settings, loads the
// resource library (client programs) and makes the remote-server list.
void InitGlobals();
void QX6vars_Finalize();

// Moves the old client keys into the system file, then reads every system setting with its
// current value as default (writing the defaults of missing keys into the file).
void LoadSystemSettings();
// Puts every system setting back to its default.
void ResetSystemSettings();
// The folder layout for the running program: server mode for "qx6_svr.exe", "qx6_db.exe"
// and "qx6_www.exe" (any case), client mode otherwise.
void SetupFoldersForProgram();

// A multi-value text as the product stores it: trimmed; with stripPunctuation (the server
// information's option "StripPunctuation") the items between ";" (double quotes protect a
// ";") lose their trailing separators, empty ones are dropped, and the rest are joined by
// "; ".
std::string NormaliseMultiValue(std::string_view text, bool stripPunctuation);

// Removes from the end every blank, comma, full stop, slash, colon, semicolon, backslash and
// underscore.
std::string TrimTrailingSymbols(std::string_view text);

// The latest due date the product keeps: 30 December of the year 20 years after the current
// year of the process-wide clock (GlobalClock), or of today when there is no clock.
rtl::TDateTime FarDueDate();

}  // namespace qx
