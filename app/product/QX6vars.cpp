/*
 * Holds the process-wide settings and shared objects and brings them up and down. InitGlobals sets
 * the date formats, creates the lists, works out from the executable's name and folder which kind
 * of program is running, then sets up the log, loads the settings and, for a client, the resource
 * library. QX6vars_Finalize frees the objects and the library, restores the formats and puts the
 * settings back to their defaults. The remaining functions tidy text values and compute a far due
 * date.
 */
#include "app/product/QX6vars.h"

#include <memory>
#include <optional>

#include "app/Utility/lxAppTools.h"
#include "app/Utility/lxClock.h"
#include "app/Utility/lxINI.h"
#include "app/Utility/lxINIfile.h"
#include "app/Utility/lxUtils.h"
#include "app/Utility/teskLog.h"
#include "app/product/QX6iniTransfer.h"
#include "app/product/qxBaseFolders.h"
#include "platform/os/Module.h"
#include "platform/os/Paths.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"

namespace qx {

int32_t CircLockSeconds = 300;
std::string BarcodeActionLoans;
std::string BarcodeActionReturns;
std::string BarcodeActionReserves;
std::string BarcodeActionReserveMgr;
std::string BarcodeActionStocktake;
std::array<std::string, 9> ResAltFields = {"dewey", "author", "title",    "barcode", "gmd",
                                           "isbn",  "acqsup", "acqprice", "user1"};
bool SearchHideLost = true;
bool SearchHideOrdered = true;
bool SearchHideURL = false;

bool IsProductProgram = false;
bool IsWebProgram = false;
bool IsServerProgram = false;
bool InServerFolder = false;
bool IsClientProgram = false;
os::HMODULE ResourceLibrary = nullptr;

std::shared_mutex GlobalsLock;
std::array<rtl::Owned<rtl::TStringList>, 3> GlobalStringLists;
std::array<rtl::Owned<TIntegerList>, 3> GlobalIntegerLists;
rtl::Owned<TSeeAlso> SeeAlsoList;
rtl::Owned<TRemSvrList> RemoteServers;

namespace {

// The process's format settings as they were before InitGlobals changed them.
std::optional<rtl::TFormatSettings> savedFormats;

// The running program's file name / folder (with its trailing separator).
std::string ProgramName() {
  return os::ExtractFileName(os::GetModuleFileName());
}

std::string ProgramFolder() {
  return os::ExtractFilePath(os::GetModuleFileName());
}

std::string WithoutExe(const std::string& name) {
  // "QX6_DB.exe" becomes "QX6_DB"; a name that is nothing but ".exe" is too short for the test and
  // stays whole.
  if (name.size() > 4 && rtl::SameText(name.substr(name.size() - 4), ".exe"))
    return name.substr(0, name.size() - 4);
  return name;
}

// The comparison ignores case, so "qx6_svr" and "QX6_SVR" name the same program.
bool IsProgram(const std::string& name, std::string_view base) {
  return rtl::SameText(WithoutExe(name), base);
}

}  // namespace

void SetupFoldersForProgram() {
  std::string name = ProgramName();
  SetupBaseFolders(IsProgram(name, "qx6_svr") || IsProgram(name, "qx6_db") ||
                   IsProgram(name, "qx6_www"));
}

void ResetSystemSettings() {
  CircLockSeconds = 300;
  for (std::string* s : {&BarcodeActionLoans, &BarcodeActionReturns, &BarcodeActionReserves,
                         &BarcodeActionReserveMgr, &BarcodeActionStocktake})
    s->clear();
  ResAltFields = {"dewey", "author", "title",    "barcode", "gmd",
                  "isbn",  "acqsup", "acqprice", "user1"};
  SearchHideLost = true;
  SearchHideOrdered = true;
  SearchHideURL = false;
}

void LoadSystemSettings() {
  // The transfer runs before anything is read, so barcode actions still kept in the client file
  // are found in the system file below.
  TransferIniSettings(ClientIniFile, SystemIniFile);
  auto ini = rtl::MakeOwned<TlxINIfile>(SystemIniFile);
  // Each read is given the variable's present value as its default. Call ResetSystemSettings first
  // when values from an earlier load must not carry over.
  CircLockSeconds =
      IniReadInteger(SystemIniFile, "Circulation", "CircLockSeconds", CircLockSeconds);
  BarcodeActionLoans = IniReadString(SystemIniFile, "Barcodes", "ActionLoans", BarcodeActionLoans);
  BarcodeActionReturns =
      IniReadString(SystemIniFile, "Barcodes", "ActionReturns", BarcodeActionReturns);
  BarcodeActionReserves =
      IniReadString(SystemIniFile, "Barcodes", "ActionReserves", BarcodeActionReserves);
  BarcodeActionReserveMgr =
      IniReadString(SystemIniFile, "Barcodes", "ActionReserveMgr", BarcodeActionReserveMgr);
  BarcodeActionStocktake =
      IniReadString(SystemIniFile, "Barcodes", "ActionStocktake", BarcodeActionStocktake);
  // The keys count from 1: key "1" belongs to entry 0, "dewey" by default, and key "9" to entry 8,
  // "user1".
  for (size_t i = 0; i < ResAltFields.size(); ++i)
    ResAltFields[i] = ini->ReadStringDefault("ResAltField", rtl::IntToStr(static_cast<int>(i) + 1),
                                             ResAltFields[i]);
  SearchHideLost = ini->ReadBoolText("Search", "HideLost", SearchHideLost);
  SearchHideOrdered = ini->ReadBoolText("Search", "HideOrdered", SearchHideOrdered);
  SearchHideURL = ini->ReadBoolText("Search", "HideURL", SearchHideURL);
}

void InitGlobals() {
  AppToolsState = 3;

  // The product's date and time formats.
  rtl::TFormatSettings& fs = rtl::FormatSettings();
  // Only the first call saves the formats. A repeated call would otherwise save the product's own
  // formats, and QX6vars_Finalize would restore those.
  if (!savedFormats) savedFormats = fs;
  fs.ShortTimeFormat = "hh:nn";
  fs.LongTimeFormat = "hh:nn:ss";
  fs.ShortDateFormat = "dd MMM yyyy";
  // Built from ShortTimeFormat, which must be set before this line; the result is "dd MMM yyyy
  // hh:nn".
  fs.LongDateFormat = "dd MMM yyyy " + fs.ShortTimeFormat;
  fs.DateSeparator = '/';
  fs.TimeSeparator = ':';
  fs.TimeAMString = "am";
  fs.TimePMString = "pm";
  fs.TwoDigitYearCenturyWindow = 50;

  // Lists that already exist are kept, so a repeated call does not lose their contents.
  for (auto& l : GlobalStringLists)
    if (!l) l = rtl::MakeOwned<rtl::TStringList>();
  for (auto& l : GlobalIntegerLists)
    if (!l) l = rtl::MakeOwned<TIntegerList>();
  if (!SeeAlsoList) SeeAlsoList = rtl::MakeOwned<TSeeAlso>();

  std::string name = ProgramName();
  // Unlike IsProgram, these comparisons are case-sensitive.
  IsProductProgram = name.compare(0, 3, "QX6") == 0 || name == "Launcher.exe" || name == "Launcher";
  // The folder layout has to be settled before BaseFolder and LogFolder are used below.
  SetupFoldersForProgram();

  if (AppInternalName.empty()) AppInternalName = "QX6";

  IsWebProgram = IsProgram(name, "QX6_WWW");
  IsServerProgram = IsProgram(name, "QX6_DB") || IsProgram(name, "QX6_SVR");
  // ProgramFolder ends with a separator, so both sides are stripped of trailing backslashes before
  // they are compared. A server program keeps this flag false even when it runs from the "Server"
  // folder.
  InServerFolder = !IsServerProgram &&
                   rtl::SameText(ExcludeTrailingBackslashes(ProgramFolder()),
                                 ExcludeTrailingBackslashes(os::PathJoin(BaseFolder, "Server")));

  // The start-up log: a server program's settings come from the server's init file, when
  // the layout has one.
  if (AppLog) {
    AppLog->SetFileName(os::PathJoin(LogFolder, AppInternalName));
    if ((IsServerProgram || InServerFolder) && !ServerInitFile.empty())
      AppLog->LoadSettings(ServerInitFile);
    else
      AppLog->LoadSettings(SystemIniFile);
    // Set after LoadSettings, so the loaded file does not have the last word on showing the date.
    AppLog->ShowDate = true;
    AppLog->SetActive(true);
    // A refused folder setting is told in the log; a log that cannot be written does not
    // stop the start-up.
    if (!FolderSettingWarning.empty()) {
      try {
        AppLog->Log(0, FolderSettingWarning);
      } catch (const rtl::Exception&) {
      }
    }
  }

  LoadSystemSettings();

  IsClientProgram = !IsServerProgram && !InServerFolder;
  // The null check keeps a repeated call from loading the library twice, as QX6vars_Finalize frees
  // it once.
  if (IsClientProgram && !ResourceLibrary && !IsProgram(name, "QX6_SVR") &&
      !IsProgram(name, "QX6_DB"))
    ResourceLibrary =
        os::LoadLibrary(os::PathJoin(os::PathJoin(BaseFolder, "Client"), "QX6res.dll"));

  if (!RemoteServers) RemoteServers = rtl::MakeOwned<TRemSvrList>();
}

void QX6vars_Finalize() {
  RemoteServers.reset();
  SeeAlsoList.reset();
  for (auto& l : GlobalIntegerLists) l.reset();
  for (auto& l : GlobalStringLists) l.reset();
  if (ResourceLibrary) os::FreeLibrary(ResourceLibrary);
  // Cleared so that a later InitGlobals loads the library again instead of keeping a freed handle.
  ResourceLibrary = nullptr;
  ResetSystemSettings();
  IsProductProgram = IsWebProgram = IsServerProgram = InServerFolder = IsClientProgram = false;
  if (savedFormats) rtl::FormatSettings() = *savedFormats;
  // Emptied so that the next InitGlobals saves the formats in force at that time.
  savedFormats.reset();
}

// Without stripPunctuation the text is only trimmed. With it, each part between semicolons loses
// its trailing symbols and empty parts are dropped: "Smith, ;;Jones." becomes "Smith; Jones".
std::string NormaliseMultiValue(std::string_view text, bool stripPunctuation) {
  std::string result = rtl::Trim(text);
  if (!stripPunctuation) return result;
  rtl::TStringList items;
  SplitDelimited(';', result, items);
  rtl::TStringList kept;
  for (int i = 0; i < items.Count(); ++i) {
    std::string item = TrimTrailingSymbols(items[i]);
    if (!item.empty()) kept.Add(std::move(item));
  }
  result = rtl::StringReplace(JoinStrings(";", kept), ";", "; ", rtl::rfReplaceAll);
  return TrimTrailingSymbols(result);
}

rtl::TDateTime FarDueDate() {
  const TClock* clock = GlobalClock();
  uint16_t year = 0, month = 0, day = 0;
  // Falls back to the system date when there is no global clock.
  rtl::DecodeDate(clock ? clock->GetDateTime() : rtl::Date(), year, month, day);
  // Any day in 2024 gives 30 December 2044. The fixed month and day exist in every year, so a
  // start on 29 February needs no special care.
  return rtl::EncodeDate(year + 20, 12, 30);
}

// Cuts from the end only: "Dune / " becomes "Dune", leading symbols stay, and a text made up
// wholly of these symbols becomes empty.
std::string TrimTrailingSymbols(std::string_view text) {
  size_t n = text.size();
  while (n > 0 && std::string_view(" ,./:;\\_").find(text[n - 1]) != std::string_view::npos) --n;
  return std::string(text.substr(0, n));
}

}  // namespace qx
